import { render } from 'preact';
import '@fontsource-variable/montserrat';
import './app.css';
import { RootView } from './components/RootView.jsx';

render(<RootView />, document.getElementById('app'));
